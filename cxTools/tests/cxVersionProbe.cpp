// A test module whose only purpose is to carry a known version record (file 2.0.3.9, product 2.0.3.0).
// Stateless.
extern "C" int cxVersionProbeAnchor() { return 1; }
