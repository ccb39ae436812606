#include "hostlink/BackwardInclude.h"

// hostlink/ may not build on motion/: the layering check must catch this line.
#include "motion/ProcessImage.h"
