#pragma once
// Test files compile in unity batches. Each wraps its code (after its includes) in
// `namespace TL_UNITY_ID { ... }`; in a batch CMake defines TL_UNITY_ID to a name of the file's
// own (the UNITY_BUILD_UNIQUE_ID of the test targets), so the local helpers, fixtures and case
// structs that many files define under the same names do not collide. A file compiled on its
// own gets this name instead.
#ifndef TL_UNITY_ID
#define TL_UNITY_ID tl_test_file
#endif
