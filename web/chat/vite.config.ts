import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';

// Served under /chat/ by the server (and by a development server, which
// must answer under the same prefix). Every hashed file goes under assets/,
// which the server caches for a year.
export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: '/chat/',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: process.env.KUV_WEB_OUT ?? fileURLToPath(new URL('../dist/chat', import.meta.url)),
    emptyOutDir: true,
    assetsDir: 'assets',
    rollupOptions: {
      // Libraries marked for server rendering say "use client"; a page has
      // no server side, so the mark means nothing here.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  server: { host: '127.0.0.1', port: 5174, strictPort: true },
});
