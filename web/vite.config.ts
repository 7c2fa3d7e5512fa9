/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The build output is embedded in the program file by file, so it must stay exactly the page,
// the favicon, one script, one style sheet and the logo: nothing inlined, nothing split.
export default defineConfig({
  plugins: [vue(), tailwindcss()],
  // The development server the debug program can load instead of the embedded page.
  server: { port: 5173, strictPort: true, host: 'localhost' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.spec.ts'],
  },
})
