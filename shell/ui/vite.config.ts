import { defineConfig } from "vitest/config";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [tailwindcss()],
  // JSX through esbuild's automatic runtime; no React plugin needed.
  esbuild: { jsx: "automatic" },
  server: { host: "127.0.0.1", port: 1421, strictPort: true },
  build: {
    outDir: "dist",
    sourcemap: true,
    target: "es2022",
    rollupOptions: {
      // The animation library marks its modules for server frameworks; a plain page has no use for that.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
  },
});
