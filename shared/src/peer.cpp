// (filled in with its part of the library)
