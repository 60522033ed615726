// Chat messages arrive as HTML that anyone on the server may write. They are
// never handed to a markup parser: this turns them into plain text (tags
// dropped, line breaks kept, character entities decoded), finds the web
// addresses in it and keeps the message's own http(s) links and images as
// pieces, so the page builds every node itself. Every step is one pass over
// the message: nothing here costs more than its length.

// Elements whose content a browser never shows as text.
const HIDDEN_CONTENT = new Set([
  'script',
  'style',
  'template',
  'iframe',
  'noscript',
  'noembed',
  'noframes',
  'title',
  'head',
  'object',
]);
// Elements whose end (or, for br, whose tag) ends a line.
const LINE_ENDS = new Set([
  'br',
  'p',
  'div',
  'li',
  'tr',
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'blockquote',
  'pre',
  'ul',
  'ol',
  'table',
  'hr',
]);

// The named character references that chat clients write; any other name
// stays as it was written.
const NAMED = {
  amp: '&',
  lt: '<',
  gt: '>',
  quot: '"',
  apos: "'",
  nbsp: '\u00a0',
  copy: '\u00a9',
  reg: '\u00ae',
  trade: '\u2122',
  hellip: '\u2026',
  mdash: '\u2014',
  ndash: '\u2013',
  laquo: '\u00ab',
  raquo: '\u00bb',
  lsquo: '\u2018',
  rsquo: '\u2019',
  ldquo: '\u201c',
  rdquo: '\u201d',
  bull: '\u2022',
  middot: '\u00b7',
  deg: '\u00b0',
  euro: '\u20ac',
  pound: '\u00a3',
  yen: '\u00a5',
  cent: '\u00a2',
  sect: '\u00a7',
  para: '\u00b6',
  times: '\u00d7',
  divide: '\u00f7',
  shy: '\u00ad',
};

// Where a message's own link begins and ends and where an image stood, kept
// in the text while it is tidied. They are noncharacters, never meant for
// interchange, so a message that holds one gets the replacement character.
const LINK_OPEN = '\ufdd0';
const LINK_CLOSE = '\ufdd1';
const IMAGE = '\ufdd2';
const MARKS = /[\ufdd0-\ufdd2]/g;

function codePointText(cp) {
  // NUL, surrogates, the marks above and values past Unicode become the replacement character
  if (
    !Number.isFinite(cp) ||
    cp === 0 ||
    cp > 0x10ffff ||
    (cp >= 0xd800 && cp <= 0xdfff) ||
    (cp >= 0xfdd0 && cp <= 0xfdd2)
  )
    return '\ufffd';
  return String.fromCodePoint(cp);
}

const ENTITY = /&(?:#[xX]([0-9a-fA-F]+);?|#([0-9]+);?|([A-Za-z][A-Za-z0-9]{1,31});)/g;

export function decodeEntities(text) {
  text = text.replace(MARKS, '\ufffd');
  if (!text.includes('&')) return text;
  return text.replace(ENTITY, (whole, hex, dec, name) => {
    if (hex !== undefined) return codePointText(parseInt(hex, 16));
    if (dec !== undefined) return codePointText(parseInt(dec, 10));
    return Object.hasOwn(NAMED, name) ? NAMED[name] : whole;
  });
}

// The index just past the `>` that closes the tag opened at `start`, quotes
// in attribute values respected; -1 when the tag never closes.
function tagEnd(html, start) {
  let quote = '';
  for (let i = start + 1; i < html.length; i += 1) {
    const c = html[i];
    if (quote) {
      if (c === quote) quote = '';
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === '>') {
      return i + 1;
    }
  }
  return -1;
}

const TAG_NAME = /<\/?([A-Za-z][A-Za-z0-9-]*)/y;

function isLetter(code) {
  return (code >= 65 && code <= 90) || (code >= 97 && code <= 122);
}

// The value of each attribute of the tag between `start` (its "<") and `end`
// (just past its ">"), names in lower case, entities decoded; the first of
// a repeated name wins, as in a browser. One pass over the tag.
export function tagAttributes(html, start, end) {
  const attributes = new Map();
  let i = start + 1;
  const stop = end - 1;
  const space = (c) => c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\f' || c === '/';
  // past the tag's name
  while (i < stop && !space(html[i])) i += 1;
  while (i < stop) {
    while (i < stop && space(html[i])) i += 1;
    const nameStart = i;
    while (i < stop && !space(html[i]) && html[i] !== '=') i += 1;
    const name = html.slice(nameStart, i).toLowerCase();
    while (i < stop && space(html[i]) && html[i] !== '/') i += 1;
    let value = '';
    if (html[i] === '=') {
      i += 1;
      while (i < stop && space(html[i]) && html[i] !== '/') i += 1;
      const quote = html[i];
      if (quote === '"' || quote === "'") {
        const close = html.indexOf(quote, i + 1);
        const valueEnd = close === -1 || close > stop ? stop : close;
        value = html.slice(i + 1, valueEnd);
        i = valueEnd + 1;
      } else {
        const valueStart = i;
        // an unquoted value ends at white space only ("/" belongs to it)
        while (i < stop && !(space(html[i]) && html[i] !== '/')) i += 1;
        value = html.slice(valueStart, i);
      }
    }
    if (name !== '' && !attributes.has(name)) attributes.set(name, decodeEntities(value));
    if (i === nameStart) i += 1;
  }
  return attributes;
}

// One pass over a message: its text as htmlToText describes it, and with
// `structure` the marks of its own http(s) links and its images, whose
// targets and sources are listed in order.
function scan(html, structure) {
  const parts = [];
  const links = [];
  const images = [];
  let inLink = false;
  let textStart = 0;
  let i = 0;
  for (;;) {
    const lt = html.indexOf('<', i);
    if (lt === -1) break;
    const next = html.charCodeAt(lt + 1);
    // a lone "<", as in "1 < 2", is text
    if (!(next === 47 /* / */ || next === 33 /* ! */ || next === 63 /* ? */ || isLetter(next))) {
      i = lt + 1;
      continue;
    }
    if (lt > textStart) parts.push(decodeEntities(html.slice(textStart, lt)));
    if (html.startsWith('<!--', lt)) {
      const close = html.indexOf('-->', lt + 4);
      i = textStart = close === -1 ? html.length : close + 3;
      continue;
    }
    const end = tagEnd(html, lt);
    // an unclosed tag swallows the rest, as in a browser
    if (end === -1) {
      textStart = html.length;
      break;
    }
    TAG_NAME.lastIndex = lt;
    const match = TAG_NAME.exec(html);
    const name = match && match.index === lt ? match[1].toLowerCase() : '';
    const closing = next === 47;
    i = textStart = end;
    if (structure && name === 'a') {
      // a link ends where the next begins, as in a browser
      if (inLink) parts.push(LINK_CLOSE);
      inLink = false;
      const target = closing ? null : safeUrl(tagAttributes(html, lt, end).get('href'));
      if (target) {
        parts.push(LINK_OPEN);
        links.push(target);
        inLink = true;
      }
    } else if (structure && name === 'img' && !closing) {
      parts.push(IMAGE);
      images.push(tagAttributes(html, lt, end).get('src') ?? '');
    } else if (LINE_ENDS.has(name) && (closing || name === 'br' || name === 'hr')) {
      parts.push('\n');
    } else if (!closing && HIDDEN_CONTENT.has(name) && html[end - 2] !== '/') {
      // skip to the element's own end tag, whatever its content looks like
      const closer = new RegExp(`</${name}`, 'gi');
      closer.lastIndex = end;
      const found = closer.exec(html);
      if (found === null) {
        textStart = html.length;
        break;
      }
      const after = tagEnd(html, found.index);
      i = textStart = after === -1 ? html.length : after;
    }
  }
  if (textStart < html.length) parts.push(decodeEntities(html.slice(textStart)));
  if (inLink) parts.push(LINK_CLOSE);
  return { text: tidy(parts.join('')), links, images };
}

// The message's text: tags and comments removed, the content of elements a
// browser hides dropped, white space collapsed as a browser would, a line
// break for each <br> and each end of a block, entities decoded last (so an
// encoded tag is text, never a tag).
export function htmlToText(html) {
  if (typeof html !== 'string') return '';
  return scan(html, false).text;
}

// Collapses runs of white space (other than the breaks tags made) to one
// space, removes spaces at line ends and blank lines at both ends.
function tidy(text) {
  const collapsed = text
    .replace(/[ \t\r\f\v]+/g, ' ')
    .replace(/ ?\n ?/g, '\n')
    .replace(/\n{3,}/g, '\n\n');
  // trimmed by hand: an anchored pattern at the end retries at every blank
  let from = 0;
  let to = collapsed.length;
  while (from < to && (collapsed[from] === '\n' || collapsed[from] === ' ')) from += 1;
  while (to > from && (collapsed[to - 1] === '\n' || collapsed[to - 1] === ' ')) to -= 1;
  return collapsed.slice(from, to);
}

const ADDRESS = /\bhttps?:\/\/[^\s<>"'\u00a0]+/gi;
// Punctuation that ends a sentence rather than an address.
const TRAILING = '.,;:!?)]}';
// Past this many links in one message the rest stay plain text, and past
// this many images the rest are left out.
export const MAX_LINKS = 100;
export const MAX_IMAGES = 20;

function count(text, c) {
  let n = 0;
  for (const ch of text) if (ch === c) n += 1;
  return n;
}

// Longer addresses are never links: no site needs one, and the question
// before opening shows the address whole.
export const MAX_URL_LENGTH = 65_536;

// A web address the page may open: http: or https: only, with a host, and
// without user information, whose text before an "@" reads as a host.
export function safeUrl(text) {
  if (typeof text !== 'string' || text.length > MAX_URL_LENGTH) return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.hostname === '') return null;
  if (url.username !== '' || url.password !== '') return null;
  return url.href;
}

// The host of an address safeUrl gave, in its ASCII form (a host with
// letters beyond ASCII shows as its punycode "xn--" form).
export function hostOf(url) {
  try {
    return new URL(url).host;
  } catch {
    return '';
  }
}

// What a link shows: the address as written when that is exactly what it
// opens, else the address it opens, which the URL parser made plain ASCII
// (host in punycode, everything else beyond ASCII, invisible and
// bidirectional controls among it, percent-encoded). So what is read is
// always where the click goes.
export function shownAddress(written, url) {
  return url === written || url === `${written}/` ? written : url;
}

// The text cut into pieces: {text} for plain text, {text, url, shown} for
// an address (as written), the URL it opens and what the link shows. At
// most `limit` addresses are taken.
export function findLinks(text, limit = MAX_LINKS) {
  const pieces = [];
  let last = 0;
  let links = 0;
  for (const match of text.matchAll(ADDRESS)) {
    if (links >= limit) break;
    let address = match[0];
    // trimmed by hand: a pattern anchored at the end costs the square of a run of punctuation
    let end = address.length;
    while (end > 0 && TRAILING.includes(address[end - 1])) end -= 1;
    if (end < address.length) {
      const closesBracket = address[end] === ')';
      address = address.slice(0, end);
      // a closing bracket that the address opened belongs to it
      if (closesBracket && count(address, '(') > count(address, ')')) address += ')';
    }
    const url = safeUrl(address);
    if (!url) continue;
    if (match.index > last) pieces.push({ text: text.slice(last, match.index) });
    pieces.push({ text: address, url, shown: shownAddress(address, url) });
    links += 1;
    last = match.index + address.length;
  }
  if (last < text.length) pieces.push({ text: text.slice(last) });
  return pieces;
}

// Characters that change how text around them reads without being seen:
// zero-width ones, direction marks, embeddings, overrides and isolates, the
// byte-order mark.
const INVISIBLE = /[\u200b-\u200f\u202a-\u202e\u2066-\u2069\ufeff]/g;

// The text with each invisible character shown as its code point, [U+202E].
export function markInvisible(text) {
  return text.replace(INVISIBLE, (c) => `[U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}]`);
}

// An inline image of a kind the page shows: PNG, JPEG or GIF in base64,
// its first bytes matching its kind. Nothing else is ever loaded.
const DATA_IMAGE = /^data:image\/(png|jpeg|jpg|gif);base64,/i;
const MAGIC = { png: '\x89PNG', jpeg: '\xff\xd8\xff', jpg: '\xff\xd8\xff', gif: 'GIF8' };

export function dataImage(src) {
  if (typeof src !== 'string') return null;
  const head = DATA_IMAGE.exec(src);
  if (!head) return null;
  // white space in the payload is dropped, as a browser would
  const payload = src.slice(head[0].length).replace(/\s+/g, '');
  if (payload === '' || !/^[A-Za-z0-9+/]*={0,2}$/.test(payload)) return null;
  let start;
  try {
    start = atob(payload.slice(0, 8));
  } catch {
    return null;
  }
  const kind = head[1].toLowerCase();
  if (!start.startsWith(MAGIC[kind])) return null;
  return `data:image/${kind === 'jpg' ? 'jpeg' : kind};base64,${payload}`;
}

// How much of another image's address the placeholder names.
export const MAX_SHOWN_ADDRESS = 200;

// How much of a message's text is shown (each link's and image's place
// counting as one): a browser engine lays out a mebibyte of text in
// seconds, so the rest of a longer message is only counted.
export const MAX_SHOWN_TEXT = 100_000;

// A message as pieces to show, in order:
//  {text}                       plain text;
//  {text, url, shown}           an address found in the text;
//  {text, url, host}            the message's own link: its text, the URL it
//                               opens and the host beside it (null when the
//                               text already shows the address);
//  {image}                      an inline image (a data: URL) shown on request;
//  {imageAddress}               any other image, named by its address;
//  {omitted}                    the count of characters past MAX_SHOWN_TEXT.
export function parseMessage(html) {
  if (typeof html !== 'string') return [];
  const scanned = scan(html, true);
  const { links, images } = scanned;
  let text = scanned.text;
  let omitted = 0;
  if (text.length > MAX_SHOWN_TEXT) {
    // never between the halves of a surrogate pair
    const cut = MAX_SHOWN_TEXT - (/[\ud800-\udbff]/.test(text[MAX_SHOWN_TEXT - 1]) ? 1 : 0);
    // characters, not the marks of links and images among them
    omitted = text.length - cut - (text.slice(cut).match(MARKS)?.length ?? 0);
    // a link cut short still closes
    text = text.slice(0, cut) + LINK_CLOSE;
  }
  const pieces = [];
  let linkBudget = MAX_LINKS;
  let imageBudget = MAX_IMAGES;
  let nextLink = 0;
  let nextImage = 0;
  let linkTarget = null;
  let linkText = '';
  const addText = (plain) => {
    if (plain === '') return;
    if (linkTarget !== null) {
      linkText += plain;
      return;
    }
    for (const piece of findLinks(plain, linkBudget)) {
      if (piece.url) linkBudget -= 1;
      pieces.push(piece);
    }
  };
  let from = 0;
  // a pattern of its own: the shared one is also used by replace() in between
  const marks = new RegExp(MARKS.source, 'g');
  for (let found = marks.exec(text); ; found = marks.exec(text)) {
    const at = found ? found.index : text.length;
    addText(text.slice(from, at));
    if (!found) break;
    from = at + 1;
    const mark = found[0];
    if (mark === LINK_OPEN) {
      linkTarget = links[nextLink++];
      linkText = '';
    } else if (mark === LINK_CLOSE) {
      if (linkTarget === null) continue;
      const target = linkTarget;
      linkTarget = null;
      const written = linkText.trim();
      if (linkBudget <= 0) {
        addText(linkText);
      } else {
        linkBudget -= 1;
        const same = written === '' || shownAddress(written, target) === written;
        pieces.push({ text: same ? target : markInvisible(linkText), url: target, host: same ? null : hostOf(target) });
      }
    } else {
      const src = images[nextImage++];
      // past the budget, images are left out
      if (imageBudget <= 0) continue;
      imageBudget -= 1;
      const data = dataImage(src);
      if (linkTarget !== null) linkText += '[image]';
      else if (data) pieces.push({ image: data });
      else
        pieces.push({
          imageAddress: src.length > MAX_SHOWN_ADDRESS ? `${src.slice(0, MAX_SHOWN_ADDRESS)}\u2026` : src,
        });
    }
  }
  if (omitted > 0) pieces.push({ omitted });
  return pieces;
}

// How long a run without a break may grow before the page offers one: a
// browser lays out a long unbroken word in time that grows with its square.
export const WORD_CHUNK = 32;

// The text cut where a line may break inside a long word: every WORD_CHUNK
// characters of a run without white space, never inside a surrogate pair or
// before a combining mark or joiner. Joined, the chunks are the text.
export function wordChunks(text) {
  const chunks = [];
  let start = 0;
  let run = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c === 32 || c === 10 || c === 9) {
      run = 0;
      continue;
    }
    run += 1;
    if (run > WORD_CHUNK && !joinsPrevious(c)) {
      chunks.push(text.slice(start, i));
      start = i;
      run = 1;
    }
  }
  chunks.push(text.slice(start));
  return chunks;
}

function joinsPrevious(c) {
  return (
    (c >= 0xdc00 && c <= 0xdfff) ||
    (c >= 0x300 && c <= 0x36f) ||
    c === 0x200d ||
    (c >= 0xfe00 && c <= 0xfe0f) ||
    (c >= 0x1ab0 && c <= 0x1aff) ||
    (c >= 0x20d0 && c <= 0x20ff)
  );
}

// What the user typed, as the HTML that other clients show as typed.
export function escapeHtml(text) {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
    .replace(/\r\n?|\n/g, '<br>');
}
