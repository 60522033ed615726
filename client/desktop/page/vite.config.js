// Builds the page into ../dist, which the desktop program embeds: index.html
// plus one script and one stylesheet under /assets/ with content hashes.
import { defineConfig } from 'vite';

export default defineConfig({
  base: '/',
  // the desktop program's development build loads the page from here
  server: { port: 1420, strictPort: true },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // the page is a single module; the embedded web views need no preload shim
    modulePreload: { polyfill: false },
  },
});
