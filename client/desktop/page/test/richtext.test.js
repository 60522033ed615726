// The converter from a chat message's HTML to plain text and links, run in
// Node alone: it must never let markup through, whatever the message holds.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  MAX_IMAGES,
  MAX_LINKS,
  MAX_SHOWN_TEXT,
  MAX_URL_LENGTH,
  WORD_CHUNK,
  escapeHtml,
  findLinks,
  htmlToText,
  parseMessage,
  safeUrl,
  wordChunks,
} from '../src/richtext.js';

describe('htmlToText', () => {
  for (const [html, text] of [
    ['plain words', 'plain words'],
    ['<p>Hello <b>there</b></p><p>second</p>', 'Hello there\nsecond'],
    ['a<br>b<BR/>c<br />d', 'a\nb\nc\nd'],
    ['  lots   of\t\tspace  ', 'lots of space'],
    ['1 < 2 and 3 > 2', '1 < 2 and 3 > 2'],
    ['&lt;script&gt;alert(1)&lt;/script&gt;', '<script>alert(1)</script>'],
    ['&#60;img src=x onerror=alert(1)&#x3E;', '<img src=x onerror=alert(1)>'],
    ['&amp;lt;b&amp;gt;', '&lt;b&gt;'],
    ['&quot;q&quot; &apos;s&#39; &eacute; &unknown; &', '"q" \'s\' &eacute; &unknown; &'],
    ['&#0;&#xD800;&#x110000;&#99999999999;', '\ufffd\ufffd\ufffd\ufffd'],
    ['<script>document.title="x"</script>after', 'after'],
    ['<SCRIPT type="text/javascript">x</ScRiPt >after', 'after'],
    ['<style>body{display:none}</style>shown', 'shown'],
    ['<iframe src="javascript:alert(1)">fallback</iframe>after', 'after'],
    ['<!-- <img src=x onerror=alert(1)> -->visible', 'visible'],
    ['<!-- never closed <b>bold</b>', ''],
    ['<a title="1 > 0" href="javascript:alert(1)">click</a>', 'click'],
    ['<svg onload=alert(1)><circle/></svg>svg', 'svg'],
    ['text <img src=x onerror="alert(1)" the rest', 'text'],
    ['<script>never ends', ''],
    [42, ''],
  ]) {
    it(`turns ${JSON.stringify(html).slice(0, 60)} into its text`, () => {
      assert.equal(htmlToText(html), text);
    });
  }

  it('takes a mebibyte of nested, unclosed and hidden markup in one pass', () => {
    const hostile = ['<b>x</b>', '<script>a</script>', '<!--c-->', '<', '&lt;', '<br>'].join('').repeat(30_000);
    assert.ok(hostile.length > 1_000_000);
    assert.equal(htmlToText(hostile), 'x<<\n'.repeat(30_000).slice(0, -1));
  });
});

describe('links', () => {
  it('finds http and https addresses only, without the punctuation after them', () => {
    const pieces = findLinks(
      'see https://example.org/a?b=1&c=2. or (http://x.test/wiki/A_(b)), not javascript:alert(1) ftp://f.test data:text/html,x',
    );
    assert.deepEqual(
      pieces.filter((p) => p.url).map((p) => [p.text, p.url]),
      [
        ['https://example.org/a?b=1&c=2', 'https://example.org/a?b=1&c=2'],
        ['http://x.test/wiki/A_(b)', 'http://x.test/wiki/A_(b)'],
      ],
    );
    assert.equal(
      pieces.map((p) => p.text).join(''),
      'see https://example.org/a?b=1&c=2. or (http://x.test/wiki/A_(b)), not javascript:alert(1) ftp://f.test data:text/html,x',
    );
  });

  it(`links the first ${MAX_LINKS} addresses of a message and leaves the rest as text`, () => {
    const pieces = findLinks('https://a.test/ '.repeat(MAX_LINKS + 50));
    assert.equal(pieces.filter((p) => p.url).length, MAX_LINKS);
    assert.equal(pieces.map((p) => p.text).join(''), 'https://a.test/ '.repeat(MAX_LINKS + 50));
  });

  for (const [text, url] of [
    ['https://example.org', 'https://example.org/'],
    ['HTTP://EXAMPLE.ORG/x', 'http://example.org/x'],
    ['javascript:alert(1)', null],
    ['JaVaScRiPt:alert(1)', null],
    ['data:text/html,<script>', null],
    ['file:///etc/passwd', null],
    ['http://', null],
    ['http://bank.test@evil.test/', null],
    ['https://user:pw@evil.test/', null],
    [`https://x.test/${'a'.repeat(MAX_URL_LENGTH)}`, null],
    [undefined, null],
  ]) {
    it(`opens ${JSON.stringify(text)} as ${JSON.stringify(url)}`, () => assert.equal(safeUrl(text), url));
  }
});

describe('escapeHtml', () => {
  it('escapes what would be markup and turns line breaks into <br>, so that a client shows the text as typed', () => {
    const typed = `1 < 2 & "q" 's'\r\nnext\nlast <b>`;
    const sent = escapeHtml(typed);
    assert.equal(sent, '1 &lt; 2 &amp; &quot;q&quot; &#39;s&#39;<br>next<br>last &lt;b&gt;');
    assert.equal(htmlToText(sent), `1 < 2 & "q" 's'\nnext\nlast <b>`);
  });
});

describe('random markup', () => {
  it('never fails on a message and never makes it longer', () => {
    // a seeded generator, so a failure repeats
    let seed = 27;
    const random = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const bits = [
      '<',
      '>',
      '</',
      '<!--',
      '-->',
      '&',
      ';',
      '#',
      'x',
      '"',
      "'",
      '=',
      ' ',
      '\n',
      'a',
      'b',
      'br',
      'script',
      'style',
      'img',
      'onerror',
      '&lt;',
      '&#60;',
      '&#x3c;',
      '/',
      '!',
      'href=',
      'src=',
      'https://h.test/',
      'javascript:',
      'data:image/png;base64,iVBORw0KGgo',
      '\ufdd0',
      '\u202e',
    ];
    for (let n = 0; n < 3000; n += 1) {
      const html = Array.from({ length: 1 + random(40) }, () => bits[random(bits.length)]).join('');
      const text = htmlToText(html);
      assert.equal(typeof text, 'string');
      assert.ok(text.length <= html.length, html);
      // the pieces carry no mark of the parser's own, and every link opens http or https
      for (const piece of parseMessage(html)) {
        assert.ok(!/[\ufdd0-\ufdd2]/.test(piece.text ?? ''), html);
        if (piece.url) assert.match(piece.url, /^https?:\/\//, html);
        if (piece.image) assert.match(piece.image, /^data:image\/(png|jpeg|gif);base64,/, html);
      }
    }
  });
});

describe('parseMessage', () => {
  const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==';
  for (const [html, pieces] of [
    [
      '<a href="https://x.test/a">https://x.test/a</a>',
      [{ text: 'https://x.test/a', url: 'https://x.test/a', host: null }],
    ],
    ['<a href=https://x.test>the x</a>!', [{ text: 'the x', url: 'https://x.test/', host: 'x.test' }, { text: '!' }]],
    ['<a href="https://x.test/">\u202egnp.x</a>', [{ text: '[U+202E]gnp.x', url: 'https://x.test/', host: 'x.test' }]],
    ['<a href="javascript:alert(1)">no</a> <a href="https://a@x.test/">nor</a>', [{ text: 'no nor' }]],
    [
      '<a href="https://x.test/1">one<a href="https://x.test/2">two</a>',
      [
        { text: 'one', url: 'https://x.test/1', host: 'x.test' },
        { text: 'two', url: 'https://x.test/2', host: 'x.test' },
      ],
    ],
    [
      '<a href="https://x.test/">see https://y.test/</a>',
      [{ text: 'see https://y.test/', url: 'https://x.test/', host: 'x.test' }],
    ],
    [`a<img src="${png}">b`, [{ text: 'a' }, { image: png }, { text: 'b' }]],
    [
      '<img src="data:image/png;base64,R0lGODlh"><img alt=x>',
      [{ imageAddress: 'data:image/png;base64,R0lGODlh' }, { imageAddress: '' }],
    ],
    [
      `<img src="data:image/gif;base64,${'A'.repeat(300)}">`,
      [{ imageAddress: `data:image/gif;base64,${'A'.repeat(178)}\u2026` }],
    ],
    ['\ufdd0 &#xfdd1;', [{ text: '\ufffd \ufffd' }]],
  ]) {
    it(`reads ${JSON.stringify(html).slice(0, 60)}`, () => assert.deepEqual(parseMessage(html), pieces));
  }

  it(`shows the first ${MAX_SHOWN_TEXT} characters of a message and counts the rest, a link cut short kept`, () => {
    const long = `${'x'.repeat(MAX_SHOWN_TEXT - 10)}<a href="https://x.test/">${'y'.repeat(20)}</a>${'z'.repeat(5)}`;
    // the link's start counts as one
    assert.deepEqual(parseMessage(long).slice(1), [
      { text: 'y'.repeat(9), url: 'https://x.test/', host: 'x.test' },
      { omitted: 16 },
    ]);
    // a pair of surrogates is never cut in two
    const pieces = parseMessage(`${'x'.repeat(MAX_SHOWN_TEXT - 1)}\u{1f600}`);
    assert.deepEqual([pieces[0].text.length, pieces[1]], [MAX_SHOWN_TEXT - 1, { omitted: 2 }]);
  });

  it(`shows ${MAX_IMAGES} images of a message and leaves the rest out`, () => {
    const pieces = parseMessage('<img src=x>'.repeat(MAX_IMAGES + 5));
    assert.equal(pieces.length, MAX_IMAGES);
  });

  it('shows an address as written only when that is what it opens', () => {
    assert.deepEqual(
      [
        'https://x.test',
        'https://x.test/a?b',
        'HTTPS://X.TEST/',
        'https://\u0430pple.com/',
        'http://a.test\\@b.test/',
        'https://x.test/\u202ecod.exe',
        'https://x.test/M\u00fcller',
      ].map((written) => findLinks(written)[0].shown),
      [
        'https://x.test',
        'https://x.test/a?b',
        'https://x.test/',
        'https://xn--pple-43d.com/',
        'http://a.test/@b.test/',
        'https://x.test/%E2%80%AEcod.exe',
        'https://x.test/M%C3%BCller',
      ],
    );
  });
});

describe('wordChunks', () => {
  it('breaks every long run, never a pair, a combining mark or a joiner, and joins to the text', () => {
    const text = `short words stay ${'a'.repeat(WORD_CHUNK - 1)}\u{1f600}${'b'.repeat(WORD_CHUNK - 1)}e\u0301${'c'.repeat(WORD_CHUNK - 1)}\u200d\u{1f466} ${'d'.repeat(3 * WORD_CHUNK)}`;
    const chunks = wordChunks(text);
    assert.equal(chunks.join(''), text);
    for (const chunk of chunks.slice(1)) {
      const c = chunk.charCodeAt(0);
      assert.ok(!(c >= 0xdc00 && c <= 0xdfff) && c !== 0x301 && c !== 0x200d, JSON.stringify(chunk));
    }
    assert.ok(chunks.every((chunk) => chunk.split(' ').every((word) => word.length <= WORD_CHUNK + 1)));
    assert.deepEqual(wordChunks('no long word here'), ['no long word here']);
  });
});
