// The public C++ API of the queue: include this one header.
#ifndef ZQ_ZQ_H_
#define ZQ_ZQ_H_

#include "zq/queue.h"
#include "zq/status.h"
#include "zq/text.h"
#include "zq/verify.h"

#endif  // ZQ_ZQ_H_
