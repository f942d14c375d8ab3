// Process-wide state that every part of kelvor reaches.
#include "main.h"

struct kelvor_main_s *kelvor_main = nullptr;
