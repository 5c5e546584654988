#include "high/High.hpp"
#include "low/Low.hpp"
