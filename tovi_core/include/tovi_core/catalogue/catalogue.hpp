#pragma once
// Error catalogues, component tables and their lookups.
#include "tovi_core/catalogue/component_catalogue.hpp"
#include "tovi_core/catalogue/error_catalogue.hpp"
#include "tovi_core/catalogue/parse_decimal.hpp"
