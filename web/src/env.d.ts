/// <reference types="vite/client" />

// The build's settings, handed to `npm run build` by CMake (see cmake/WebBuild.cmake). Each may
// be missing: the development server and the tests run without them.
interface ImportMetaEnv {
  readonly VITE_KELVORA_HOME_PAGE_URL?: string
  readonly VITE_KELVORA_TRACKER_PAGE_URL?: string
  readonly VITE_KELVORA_NODE_GUI_ADDRESS?: string
}

interface ImportMeta {
  readonly env: ImportMetaEnv
}

// The web font's style sheet (KELVORA_WEB_FONT_URL), put in by vite.config.ts.
declare const __KELVORA_WEB_FONT_URL__: string

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
