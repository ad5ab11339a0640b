// A global that needs dynamic initialisation.
volatile int seen;

struct Counter {
    Counter() { seen = 1; }
};
Counter counter;

int main() {
    for (;;) {}
}
