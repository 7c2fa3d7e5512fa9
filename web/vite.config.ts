/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The style sheet of the web font, a build setting (KELVORA_WEB_FONT_URL, handed over by CMake).
// The default is the setting's own, for builds by hand and the development server.
const defaultFontUrl = 'https://fonts.googleapis.com/css2?family=Manrope:wght@200..800&display=swap'

function fontUrl(): string {
  const value = process.env.KELVORA_WEB_FONT_URL
  const url = value && value.length > 0 ? value : defaultFontUrl
  let parsed: URL
  try {
    parsed = new URL(url)
  } catch {
    throw new Error(`KELVORA_WEB_FONT_URL is not an address: ${JSON.stringify(url)}`)
  }
  if (!/^https?:$/.test(parsed.protocol)) {
    throw new Error(`KELVORA_WEB_FONT_URL must be an http or https address: ${JSON.stringify(url)}`)
  }
  return url
}

// Hands the font's address to the page's code (src/webFont.ts), which loads it without holding
// the page back.
function webFont(): Plugin {
  const url = fontUrl()
  return {
    name: 'kelvora-web-font',
    config: () => ({ define: { __KELVORA_WEB_FONT_URL__: JSON.stringify(url) } }),
  }
}

// The font the page ships (src/style.css) comes under the SIL Open Font License, which asks for
// its text to go wherever the font goes: the build puts the package's own copy beside it.
function shippedFontLicence(): Plugin {
  const file = createRequire(import.meta.url).resolve('@fontsource-variable/manrope/LICENSE')
  return {
    name: 'kelvora-shipped-font-licence',
    apply: 'build',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'licenses/Manrope-OFL.txt', source: readFileSync(file) })
    },
  }
}

// The build output is embedded in the program file by file, so it must stay exactly the page,
// the favicon, one script, one style sheet, the logo, the shipped font and its licence: nothing
// inlined, nothing split.
export default defineConfig({
  plugins: [webFont(), vue(), tailwindcss(), shippedFontLicence()],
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
