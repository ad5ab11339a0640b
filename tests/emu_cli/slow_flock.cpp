// Preloaded (LD_PRELOAD) into a vane-emu under test: every flock() waits a
// while first. The moment between a flash file's creation and its lock, a few
// microseconds by nature, then lasts long enough for a second emulator to
// come in during it every time, as one may by chance.
#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

extern "C" int flock(int fd, int operation) {
    using Real = int (*)(int, int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "flock"));
    usleep(1'500'000);
    return real(fd, operation);
}
