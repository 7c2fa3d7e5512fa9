// The end-to-end cases, while they still live in the support header.
#include "e2e_support.hpp"
