import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';

// The baseline the browser test compares the chat page's figures with.
export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: './',
  build: { outDir: process.env.KUV_WEB_OUT ?? fileURLToPath(new URL('../dist/empty', import.meta.url)), emptyOutDir: true },
});
