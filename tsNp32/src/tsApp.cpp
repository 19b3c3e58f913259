// The library application object and the driver bridge.
