/* Preloaded to take the syncs out of a program, so that the write-protocol
   check can be shown to catch their absence: fsync, fdatasync and syncfs do
   nothing and say they succeeded. */
int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}

int syncfs(int fd) {
  (void)fd;
  return 0;
}
