// ESLint's recommended rules for the page: its sources run in the web view,
// its suites and build scripts in Node (with functions handed to the
// browser, hence the browser names there too).
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['node_modules/', '../dist/'] },
  js.configs.recommended,
  // a rest pattern that leaves members out of a copy names them on purpose
  { rules: { 'no-unused-vars': ['error', { ignoreRestSiblings: true }] } },
  {
    files: ['src/**/*.js'],
    languageOptions: { globals: globals.browser },
  },
  {
    files: ['test/**/*.js', '*.config.js'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
