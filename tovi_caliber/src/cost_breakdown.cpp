#include "tovi_caliber/cost_breakdown.hpp"
