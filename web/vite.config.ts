/// <reference types="vitest/config" />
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
  // It is written into the style sheet between double quotes.
  if (!/^https?:$/.test(parsed.protocol) || /["\\\s]/.test(url)) {
    throw new Error(
      `KELVORA_WEB_FONT_URL must be an http(s) address without quotes, backslashes or blanks: ${JSON.stringify(url)}`,
    )
  }
  return url
}

// Puts the font's @import at the very top of the page's style sheet. It must come first: a
// browser ignores an @import that follows other rules. Checked on the built file, since
// the CSS tools in between are free to reorder.
function webFont(): Plugin {
  const url = fontUrl()
  const rule = `@import url("${url}");`
  return {
    name: 'kelvora-web-font',
    enforce: 'pre',
    transform(code, id) {
      if (!/\/src\/style\.css(\?|$)/.test(id)) return null
      return { code: `${rule}\n${code}`, map: null }
    },
    generateBundle(_options, bundle) {
      // The minifier may write the rule as @import"..."; any form of it must be the first.
      const quoted = url.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
      const first = new RegExp(`^@import\\s*(url\\(\\s*)?"${quoted}"`)
      const sheets = Object.values(bundle).filter((file) => file.fileName.endsWith('.css'))
      if (sheets.length === 0) this.error('the build wrote no style sheet')
      for (const sheet of sheets) {
        const text = sheet.type === 'asset' ? String(sheet.source) : ''
        if (!first.test(text)) {
          this.error(`${sheet.fileName} does not start with the web font's ${rule}`)
        }
      }
    },
  }
}

// The build output is embedded in the program file by file, so it must stay exactly the page,
// the favicon, one script, one style sheet and the logo: nothing inlined, nothing split.
export default defineConfig({
  plugins: [webFont(), vue(), tailwindcss()],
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
