// A program that ends at once. bench/run builds it twice, once with the C
// library alone and once linked, and bound at start, as vorex is (libxml2
// and what it needs, libpci, the C++ library): what those libraries alone
// cost every start of vorex. Measured in every round, that cost added to
// the direct floor makes the linked floor the targets are set against.
int main(void) {
    return 0;
}
