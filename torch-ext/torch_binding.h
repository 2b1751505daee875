#pragma once

// The operators in registration order: define, then implement, each in turn.
// An operator is listed here once its body is part of the library.
#define MW_REGISTER_OPERATORS(m)                                                                                       \
    do {                                                                                                               \
        (void)(m);                                                                                                     \
    } while (0)
