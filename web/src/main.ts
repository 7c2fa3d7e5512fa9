import { createApp } from 'vue'
import Notifications from '@kyvg/vue3-notification'
import './style.css'
import App from './App.vue'
import router from './router'
import { loadWebFont } from './webFont'

loadWebFont(__KELVORA_WEB_FONT_URL__)
createApp(App).use(router).use(Notifications).mount('#app')
