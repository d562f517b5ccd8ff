// placeholder
#include "harness.h"
