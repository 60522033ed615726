// Builds the page: index.html plus one script and one stylesheet under
// /assets/ with content hashes. By hand it goes to ../dist; the CMake build
// puts it in its own build folder, from which the desktop program embeds it.
import { defineConfig } from 'vite';

export default defineConfig({
  base: '/',
  // the desktop program's development build loads the page from here
  server: { port: 1420, strictPort: true },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // the browsers widely available since 2023, so the syntax the page is
    // written in (optional chaining among it) is kept as written
    target: ['chrome111', 'edge111', 'firefox114', 'safari16.4', 'ios16.4'],
    // the page is a single module; the embedded web views need no preload shim
    modulePreload: { polyfill: false },
  },
});
