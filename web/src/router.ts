import { createRouter, createWebHistory } from 'vue-router'
import HomeView from './views/HomeView.vue'

// The window starts at "/index.html" (the menu adds "?action=..."), and the home view goes back
// to "/" after an action; both are the one page.
export function createAppRouter() {
  return createRouter({
    history: createWebHistory('/'),
    routes: [{ path: '/', name: 'home', component: HomeView, alias: '/index.html' }],
  })
}

const router = createAppRouter()
export default router
