#include "tovi_caliber/replay.hpp"
