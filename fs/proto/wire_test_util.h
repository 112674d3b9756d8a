// The schema tests' helpers live in testing/testutil, where the transport's
// schema tests reach them too.
#ifndef VORN_FS_PROTO_WIRE_TEST_UTIL_H_
#define VORN_FS_PROTO_WIRE_TEST_UTIL_H_

#include "testing/testutil/wire_test_util.h"

#endif  // VORN_FS_PROTO_WIRE_TEST_UTIL_H_
