// The web font comes from a web-font service (its address a build setting). Its style sheet is
// added only once the page has loaded: a style sheet in the page, or one it imports, holds back
// the whole page until it arrives, and a font service that does not answer (a network that drops
// the connection rather than refusing it) would leave the window blank for minutes. Until the
// font arrives, and without it, the text is drawn in the copy of the font the page ships
// (src/style.css).
export function loadWebFont(url: string, target: Window = window) {
  const add = () => {
    const link = target.document.createElement('link')
    link.rel = 'stylesheet'
    link.href = url
    link.dataset.webFont = ''
    target.document.head.append(link)
  }
  if (target.document.readyState === 'complete') add()
  else target.addEventListener('load', add, { once: true })
}
