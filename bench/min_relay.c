// The least a user-space relay does, as an anchor for bench/frontdoor's
// WebSocket row: one thread per CPU of its affinity mask, each waiting on an
// epoll set of its own; the first also accepts, connects each client to the
// upstream and hands the pair to the threads in turn. Bytes are copied both
// ways as they come, unread; when one side cannot take them, reading from the
// other waits. Either side's close closes both.
//   min_relay <listen port> <upstream port>
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { BUFFER_SIZE = 32 << 10, BATCH = 64 };

// One socket of a pair and the bytes read from it that its peer has not taken.
struct end {
  int fd;
  int set;
  struct end* peer;
  char* held;
  size_t from, to;
  char buffer[BUFFER_SIZE];
};

static int* sets;
static int setCount;
static int listener;
static struct sockaddr_in upstream;

static int holds(const struct end* one) {
  return one->from < one->to;
}

// Reads from a side only while it holds nothing; waits for room on a side
// only while its peer holds something for it.
static void watch(struct end* one, int op) {
  unsigned events = (holds(one) ? 0 : EPOLLIN) | (holds(one->peer) ? EPOLLOUT : 0);
  struct epoll_event interest = {.events = events, .data.ptr = one};
  epoll_ctl(one->set, op, one->fd, &interest);
}

static void watchPair(struct end* one) {
  watch(one, EPOLL_CTL_MOD);
  watch(one->peer, EPOLL_CTL_MOD);
}

static void closePair(struct end* one) {
  struct end* peer = one->peer;
  close(one->fd);
  close(peer->fd);
  free(one);
  free(peer);
}

// Writes what `from` holds to its peer; 0 when the peer cannot take all of it
// now, -1 on failure.
static int flush(struct end* from) {
  while (from->from < from->to) {
    ssize_t written =
        send(from->peer->fd, from->buffer + from->from, from->to - from->from, MSG_NOSIGNAL);
    if (written < 0) return errno == EAGAIN ? 0 : -1;
    from->from += (size_t)written;
  }
  return 1;
}

// Reads once from `from` and passes it on; -1 when the pair is to close.
static int relay(struct end* from) {
  if (holds(from)) return 0;
  ssize_t count = recv(from->fd, from->buffer, BUFFER_SIZE, 0);
  if (count < 0) return errno == EAGAIN ? 0 : -1;
  if (count == 0) return -1;
  from->from = 0;
  from->to = (size_t)count;
  int done = flush(from);
  if (done == 0) watchPair(from);
  return done < 0 ? -1 : 0;
}

static void acceptOne(unsigned* next) {
  int client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0) return;
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0 || connect(server, (struct sockaddr*)&upstream, sizeof upstream) != 0) {
    close(client);
    if (server >= 0) close(server);
    return;
  }
  int on = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fcntl(server, F_SETFL, O_NONBLOCK);
  struct end* a = calloc(1, sizeof *a);
  struct end* b = calloc(1, sizeof *b);
  int set = sets[(*next)++ % (unsigned)setCount];
  *a = (struct end){.fd = client, .set = set, .peer = b};
  *b = (struct end){.fd = server, .set = set, .peer = a};
  watch(a, EPOLL_CTL_ADD);
  watch(b, EPOLL_CTL_ADD);
}

static void* serve(void* argument) {
  int set = *(int*)argument;
  unsigned next = 0;
  struct epoll_event events[BATCH];
  for (;;) {
    int count = epoll_wait(set, events, BATCH, -1);
    for (int i = 0; i < count; ++i) {
      struct end* one = events[i].data.ptr;
      if (one == NULL) {
        acceptOne(&next);
        continue;
      }
      int failed = 0;
      if (events[i].events & EPOLLOUT) {
        // `one` can take again what its peer holds: pass it on, then read both ways.
        int done = flush(one->peer);
        failed = done < 0;
        if (done > 0) watchPair(one);
      }
      if (!failed && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) failed = relay(one) < 0;
      if (failed) {
        // A later event of this batch may name the pair: drop those first.
        for (int j = i + 1; j < count; ++j) {
          if (events[j].data.ptr == one || events[j].data.ptr == one->peer) events[j].data.ptr = 0;
        }
        closePair(one);
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: min_relay <listen port> <upstream port>\n");
    return 2;
  }
  cpu_set_t cpus;
  sched_getaffinity(0, sizeof cpus, &cpus);
  setCount = CPU_COUNT(&cpus);
  sets = calloc((size_t)setCount, sizeof *sets);
  for (int i = 0; i < setCount; ++i) sets[i] = epoll_create1(EPOLL_CLOEXEC);
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons(atoi(argv[1])),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  upstream = address;
  upstream.sin_port = htons(atoi(argv[2]));
  listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 4096)) {
    perror("min_relay: listen");
    return 1;
  }
  struct epoll_event interest = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(sets[0], EPOLL_CTL_ADD, listener, &interest);
  pthread_t thread;
  for (int i = 1; i < setCount; ++i) pthread_create(&thread, NULL, serve, &sets[i]);
  serve(&sets[0]);
  return 0;
}
