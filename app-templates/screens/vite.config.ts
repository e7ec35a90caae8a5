import { defineConfig } from "vite";

// Built for the address KUV serves the app under, and, while the app is
// developed, run on the ports KUV gives it.
const port = Number(process.env.APP_SCREENS_PORT ?? 5173);
const socketPort = Number(process.env.APP_SCREENS_SOCKET_PORT ?? port);

export default defineConfig({
  base: process.env.APP_SCREENS_BASE ?? "./",
  esbuild: { jsx: "automatic" },
  build: { outDir: "dist", emptyOutDir: true, chunkSizeWarningLimit: 2048 },
  server: {
    host: "127.0.0.1",
    port,
    strictPort: true,
    hmr: { host: "127.0.0.1", port: socketPort, clientPort: socketPort },
  },
});
