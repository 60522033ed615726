// Chat messages arrive as HTML that anyone on the server may write. They are
// never handed to a markup parser: this turns them into plain text (tags
// dropped, line breaks kept, character entities decoded) and finds the web
// addresses in it, so the page builds every node itself.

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

function codePointText(cp) {
  // NUL, surrogates and values past Unicode become the replacement character
  if (!Number.isFinite(cp) || cp === 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return '\ufffd';
  return String.fromCodePoint(cp);
}

const ENTITY = /&(?:#[xX]([0-9a-fA-F]+);?|#([0-9]+);?|([A-Za-z][A-Za-z0-9]{1,31});)/g;

export function decodeEntities(text) {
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

// The message's text: tags and comments removed, the content of elements a
// browser hides dropped, white space collapsed as a browser would, a line
// break for each <br> and each end of a block, entities decoded last (so an
// encoded tag is text, never a tag).
export function htmlToText(html) {
  if (typeof html !== 'string') return '';
  const parts = [];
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
    if (LINE_ENDS.has(name) && (closing || name === 'br' || name === 'hr')) {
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
  return tidy(parts.join(''));
}

// Collapses runs of white space (other than the breaks tags made) to one
// space, removes spaces at line ends and blank lines at both ends.
function tidy(text) {
  return text
    .replace(/[ \t\r\f\v]+/g, ' ')
    .replace(/ ?\n ?/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .replace(/^[\n ]+|[\n ]+$/g, '');
}

const ADDRESS = /\bhttps?:\/\/[^\s<>"'\u00a0]+/gi;
const TRAILING = /[.,;:!?)\]}]+$/;
// Past this many addresses in one message the rest stay plain text.
export const MAX_LINKS = 100;

function count(text, c) {
  let n = 0;
  for (const ch of text) if (ch === c) n += 1;
  return n;
}

// A web address the page may open: http: or https: only, with a host.
export function safeUrl(text) {
  if (typeof text !== 'string') return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.hostname === '') return null;
  return url.href;
}

// The text cut into pieces: {text} for plain text, {text, url} for an
// address (as written) and the URL it opens.
export function findLinks(text) {
  const pieces = [];
  let last = 0;
  let links = 0;
  for (const match of text.matchAll(ADDRESS)) {
    if (links === MAX_LINKS) break;
    let address = match[0];
    const trail = TRAILING.exec(address);
    if (trail) {
      address = address.slice(0, -trail[0].length);
      // a closing bracket that the address opened belongs to it
      if (trail[0].startsWith(')') && count(address, '(') > count(address, ')')) address += ')';
    }
    const url = safeUrl(address);
    if (!url) continue;
    if (match.index > last) pieces.push({ text: text.slice(last, match.index) });
    pieces.push({ text: address, url });
    links += 1;
    last = match.index + address.length;
  }
  if (last < text.length) pieces.push({ text: text.slice(last) });
  return pieces;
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
