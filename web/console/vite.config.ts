import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';

// Served at the site root by the server, which keeps its own prefixes
// (/v1, /chat, ...) and answers every other path with this page. Every
// hashed file goes under assets/, which the server caches for a year.
export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: '/',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: process.env.KUV_WEB_OUT ?? fileURLToPath(new URL('../dist/console', import.meta.url)),
    emptyOutDir: true,
    assetsDir: 'assets',
    rollupOptions: {
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  server: { host: '127.0.0.1', port: 5175, strictPort: true },
});
