#pragma once
// Where this build tree keeps what the tests and benchmarks use: the build
// writes their values into a file of its own (TestPaths.cpp in the build
// tree), so that no compiled test depends on the folder of its checkout and
// a clone elsewhere reuses the objects of the compiler cache.

namespace qen::test {

// The build tree: the built program and the tests' own scratch files.
const char* BuildDir();
// The checkout's root.
const char* SourceDir();
// The media files the tests make, which the build trees of a checkout share.
const char* MediaDir();
// The ONNX Runtime library the set-up placed.
const char* OnnxRuntimeLibrary();
// A library that poses as ONNX Runtime of another version.
const char* OtherOnnxRuntime();
// The preload that makes the decoding of one file crash the program.
const char* CrashOnReadLibrary();

}  // namespace qen::test
