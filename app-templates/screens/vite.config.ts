import { defineConfig } from "vite";

// Built for the address KUV serves the app under, and, while the app is
// developed, run on the ports KUV gives it. The live-reload socket is served
// on the screens' own port, where KUV's door passes it on; the page reaches
// it at the door, on KUV's port and the page's own host.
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
    hmr: { clientPort: socketPort },
  },
});
