// The chat's cases as data, shared by the Chromium suites and the WebKitGTK
// runner (webkit/): hostile messages, the shapes that once froze the window,
// links that try to show one address and open another, and images. Plain
// data and builders only, so that both Node and the page can import it.

// Each hostile payload tries to run script that marks window.__pwned or
// calls a page command.
export const RUN = "window.__pwned=1;window.__KIVO__.invoke('kivo_disconnect',{})";
// [what it is, message, the entry's text]
export const HOSTILE = [
  ['a script element', `hi<script>${RUN}</script> there`, 'hi there'],
  ['an image with onerror', `<img src=x onerror="${RUN}">pic`, '[image: x]pic'],
  ['a javascript: link', `<a href="javascript:${RUN}">click me</a>`, 'click me'],
  ['an svg with onload', `<svg onload="${RUN}"><circle r=5 /></svg>drawn`, 'drawn'],
  ['a style element', '<style>body{display:none}#chat-log{visibility:hidden}</style>styled', 'styled'],
  [
    'an iframe',
    `<iframe src="javascript:parent.${RUN}" srcdoc="<script>parent.${RUN}</script>">inner</iframe>framed`,
    'framed',
  ],
  ['a tag inside a comment', `<!-- --><img src=x onerror="${RUN}"><!-- -->commented`, '[image: x]commented'],
  ['a comment around a tag', `<!-- <img src=x onerror="${RUN}"> -->hidden`, 'hidden'],
  ['entity-encoded tags', `&lt;img src=x onerror=&quot;${RUN}&quot;&gt;`, `<img src=x onerror="${RUN}">`],
  ['numeric entities', '&#60;script&#x3e;alert(1)&#60;/script&#62;', '<script>alert(1)</script>'],
  ['an event attribute on a plain tag', `<b onmouseover="${RUN}" style="position:fixed;inset:0">bold</b>`, 'bold'],
  [
    'a javascript: address in the text',
    'javascript:alert(1) and data:text/html,<b>x</b>',
    'javascript:alert(1) and data:text/html,x',
  ],
];

// The sizes the freeze shapes are tried at: the runners take the first, the
// benchmark all three.
export const FREEZE_SIZES = [20_000, 200_000, 1 << 20];
// [shape, message of about n characters]
export const FREEZE_SHAPES = [
  ['punctuation after an address', (n) => `http://a${'.'.repeat(n)}x`],
  ['punctuation ending an address', (n) => `http://a/${'.,;:!?)]}'.repeat(n / 9)} after`],
  ['brackets in an address', (n) => `http://a/${'()'.repeat(n / 4)}${'('.repeat(n / 4)}`],
  ['one long word', (n) => 'w'.repeat(n)],
  ['many words', (n) => 'word '.repeat(n / 5)],
  ['one long address', (n) => `https://a.test/${'p'.repeat(n)}`],
  ['many addresses', (n) => 'https://a.test/x '.repeat(n / 17)],
  ['deep nesting', (n) => `${'<b><i><a href="https://a.test/">'.repeat(n / 64)}x${'</a></i></b>'.repeat(n / 64)}`],
  ['unclosed tags', (n) => '<a href="'.repeat(n / 9)],
  ['entities', (n) => `&#x${'1'.repeat(n)};${'&amp'.repeat(n / 8)}`],
  ['white space and breaks', (n) => `${' \n<br> '.repeat(n / 8)}x${' '.repeat(n / 2)}`],
  ['images', (n) => '<img src="data:image/png;base64,iVBORw0KGgo=">'.repeat(n / 48)],
];

// [what it tries, message, the entry's text, each link as [shown, host beside
// or null, what a click opens]]
export const SPOOFS = [
  [
    'a right-to-left override before an address',
    'Log in here: \u202ehttp://evil.test/?moc.knab.www//:sptth',
    'Log in here: \u202ehttp://evil.test/?moc.knab.www//:sptth',
    [['http://evil.test/?moc.knab.www//:sptth', null, 'http://evil.test/?moc.knab.www//:sptth']],
  ],
  [
    'a Cyrillic look-alike host',
    'https://\u0430pple.com/login',
    'https://xn--pple-43d.com/login',
    [['https://xn--pple-43d.com/login', null, 'https://xn--pple-43d.com/login']],
  ],
  [
    'a backslash before an @',
    'http://evil.test\\@bank.test/',
    'http://evil.test/@bank.test/',
    [['http://evil.test/@bank.test/', null, 'http://evil.test/@bank.test/']],
  ],
  [
    'an override inside the path',
    'https://bank.test/\u202efdp.exe',
    'https://bank.test/%E2%80%AEfdp.exe',
    [['https://bank.test/%E2%80%AEfdp.exe', null, 'https://bank.test/%E2%80%AEfdp.exe']],
  ],
  [
    'user information before the host',
    'go http://bank.test@evil.test/ or https://a:b@evil.test/',
    'go http://bank.test@evil.test/ or https://a:b@evil.test/',
    [],
  ],
  [
    'invisible characters in a host',
    'https://ba\u200bnk.test/',
    'https://bank.test/',
    [['https://bank.test/', null, 'https://bank.test/']],
  ],
  [
    'a link whose text is another address',
    '<a href="https://evil.test/x">https://www.bank.com</a>',
    'https://www.bank.com (evil.test)',
    [['https://www.bank.com', 'evil.test', 'https://evil.test/x']],
  ],
  [
    'a link whose text is reversed',
    '<a href="https://evil.test/">\u202emoc.knab.www</a>!',
    '[U+202E]moc.knab.www (evil.test)!',
    [['[U+202E]moc.knab.www', 'evil.test', 'https://evil.test/']],
  ],
  [
    'a link with a look-alike host',
    '<a href="https://\u0430pple.com/">Apple</a>',
    'Apple (xn--pple-43d.com)',
    [['Apple', 'xn--pple-43d.com', 'https://xn--pple-43d.com/']],
  ],
];

// A PNG of one pixel, and its first bytes under other names.
export const PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
const GIF = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

// [what it is, message, the entry's text, links as in SPOOFS, images that
// may be shown (their src)]
export const LINKS_AND_IMAGES = [
  [
    'a link that shows its own address',
    'see <a href="https://example.org/a">https://example.org/a</a>.',
    'see https://example.org/a.',
    [['https://example.org/a', null, 'https://example.org/a']],
    [],
  ],
  [
    'a link with words',
    '<a href="https://example.org/notes?x=1&amp;y=2">the notes</a>',
    'the notes (example.org)',
    [['the notes', 'example.org', 'https://example.org/notes?x=1&y=2']],
    [],
  ],
  [
    'links to anything else stay text',
    '<a href="ftp://f.test/">ftp</a> <a href="mailto:a@b.test">mail</a> <a>none</a>',
    'ftp mail none',
    [],
    [],
  ],
  [
    'a link without text',
    '<a href="https://example.org/empty"></a>',
    'https://example.org/empty',
    [['https://example.org/empty', null, 'https://example.org/empty']],
    [],
  ],
  ['inline images', `<img src="${PNG}"> and <IMG SRC='${GIF}' width=9999>`, '[image] and [image]', [], [PNG, GIF]],
  [
    'images named, never fetched',
    '<img src="https://img.test/a.png"><img src="data:image/svg+xml;base64,PHN2Zz4=">' +
      '<img src="data:image/png;base64,R0lGODlh">',
    '[image: https://img.test/a.png][image: data:image/svg+xml;base64,PHN2Zz4=][image: data:image/png;base64,R0lGODlh]',
    [],
    [],
  ],
];

export const text = (message, extra = {}) => ({ type: 'event', event: 'text_message', session: 5, message, ...extra });
