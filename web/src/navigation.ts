// Page loads go through this object so that tests can watch them instead of leaving the page.
export const page = {
  go(url: string) {
    window.location.assign(url)
  },
}
