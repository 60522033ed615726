// The converter from a chat message's HTML to plain text and links, run in
// Node alone: it must never let markup through, whatever the message holds.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { MAX_LINKS, escapeHtml, findLinks, htmlToText, safeUrl } from '../src/richtext.js';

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
    ];
    for (let n = 0; n < 3000; n += 1) {
      const html = Array.from({ length: 1 + random(40) }, () => bits[random(bits.length)]).join('');
      const text = htmlToText(html);
      assert.equal(typeof text, 'string');
      assert.ok(text.length <= html.length, html);
    }
  });
});
