/* Starts a program, watches one pixel of the X root window until it shows the
 * expected colour (the page's first paint) and then sums the resident memory
 * of the program and every process below it (WebKit's web and network
 * processes). Prints one line: "<first paint ms> <resident KiB>".
 * With "sample" instead of a colour it waits the settle time after the
 * window appears and prints the pixel's colour as rrggbb instead.
 *
 *   paint-probe <x> <y> <rrggbb|sample> <settle ms> <program> [args...]
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static int parentOf(int pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char* close = strrchr(buf, ')'); /* the command name may hold spaces */
  int ppid = -1;
  if (close) sscanf(close + 2, "%*c %d", &ppid);
  return ppid;
}

static long residentKiB(int pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  long kib = 0;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = atol(line + 6);
  }
  fclose(f);
  return kib;
}

/* Is pid root or one of its descendants? */
static int below(int pid, int root) {
  for (int depth = 0; pid > 1 && depth < 32; ++depth) {
    if (pid == root) return 1;
    pid = parentOf(pid);
  }
  return 0;
}

static long treeResidentKiB(int root) {
  long total = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  struct dirent* e;
  while ((e = readdir(proc))) {
    int pid = atoi(e->d_name);
    if (pid > 0 && below(pid, root)) total += residentKiB(pid);
  }
  closedir(proc);
  return total;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: paint-probe <x> <y> <rrggbb> <settle ms> <program> [args...]\n");
    return 2;
  }
  int x = atoi(argv[1]), y = atoi(argv[2]);
  int sample = strcmp(argv[3], "sample") == 0;
  unsigned long want = sample ? 0 : strtoul(argv[3], NULL, 16);
  int settleMs = atoi(argv[4]);
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "paint-probe: cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);

  double start = nowMs();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[5], argv + 5);
    _exit(127);
  }
  double painted = -1;
  while (nowMs() - start < 30000) {
    XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image) {
      unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
      XDestroyImage(image);
      if (sample ? pixel != 0 : pixel == want) {
        painted = nowMs() - start;
        break;
      }
    }
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      fprintf(stderr, "paint-probe: the program ended before painting\n");
      return 1;
    }
    usleep(2000);
  }
  usleep(settleMs * 1000);
  long kib = treeResidentKiB(child);
  unsigned long settled = 0;
  XImage* last = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
  if (last) {
    settled = XGetPixel(last, 0, 0) & 0xffffff;
    XDestroyImage(last);
  }
  kill(child, SIGTERM);
  waitpid(child, NULL, 0);
  XCloseDisplay(display);
  if (painted < 0) {
    fprintf(stderr, "paint-probe: no paint within 30 s\n");
    return 1;
  }
  if (sample) {
    printf("%06lx\n", settled);
  } else {
    printf("%.1f %ld\n", painted, kib);
  }
  return 0;
}
