#ifndef TOVIK_SIGNED_FEATURE_HPP
#define TOVIK_SIGNED_FEATURE_HPP

// A child of a subproblem is named by a signed feature: +(j + 1) for the side where binary feature j
// holds, -(j + 1) for the side where it does not.
inline int signed_feature(unsigned int feature, bool positive) {
    return positive ? static_cast<int>(feature) + 1 : -static_cast<int>(feature) - 1;
}
inline unsigned int feature_of(int signed_feature) {
    return static_cast<unsigned int>(signed_feature < 0 ? -signed_feature : signed_feature) - 1;
}

#endif
