import { ref } from 'vue'

// One visibility for the whole page: the navigation bar opens and closes the panel that App
// draws, and the panel closes itself.
const show = ref(false)

function toggle() {
  show.value = !show.value
}

export function useReportBugPanel() {
  return { show, toggle }
}
