remove_image() {
  if docker image inspect "$1" >/dev/null 2>&1; then
    docker rmi "$1" >/dev/null 2>&1 || fail "could not remove the image $1"
  fi
}

# Removes the node web interface's container and its images (where docker is installed),
# starting the engine for it (start_engine).
remove_gui() {
  start_engine ||
    fail "the container engine is not running; the node web interface could not be removed"
  if docker container inspect "$gui_container" >/dev/null 2>&1; then
    docker rm --force "$gui_container" >/dev/null 2>&1 ||
      fail "could not remove the container $gui_container"
  fi
  gui_digest="$(cat "$gui_image_file" 2>/dev/null)"
  case "$gui_digest" in sha256:*) remove_image "$gui_repository@$gui_digest" ;; esac
  # What installs before the image was pinned by digest ran.
  remove_image "$gui_repository:latest"
}
