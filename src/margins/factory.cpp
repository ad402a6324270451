#include "margins/factory.hpp"

#include "margins/beta.hpp"
#include "margins/data.hpp"
#include "margins/disc.hpp"
#include "margins/lognormal.hpp"
#include "margins/moments.hpp"
#include "margins/normal.hpp"
#include "margins/triang.hpp"

Margin* createMargin(const char* code, int nmbScen, Vector values, const MarginParam& param,
                     double maxError, bool equiProb) {
  const bool useExtremes = code[0] != '\0' && code[1] == 'x';
  switch (code[0]) {
    case 'm':
    case 'M':
      return new Margin_moments(nmbScen, values, static_cast<const MarginParam_moments&>(param),
                                maxError, equiProb);
    case 'n':
    case 'N':
      return new Margin_CDF_normal(
          nmbScen, values, static_cast<const MarginParam_CDF_normal&>(param), maxError, equiProb);
    case 'l':
    case 'L':
      return new Margin_CDF_lognormal(nmbScen, values,
                                      static_cast<const MarginParam_CDF_lognormal&>(param),
                                      maxError, equiProb);
    case 't':
    case 'T':
      return new Margin_CDF_triang(nmbScen, values,
                                   static_cast<const MarginParam_CDF_triang&>(param), maxError,
                                   equiProb, useExtremes);
    case 'h':
    case 'H':
      return new Margin_CDF_data(nmbScen, values, static_cast<const MarginParam_CDF_data&>(param),
                                 maxError, equiProb, useExtremes);
    case 'd':
    case 'D':
      return new Margin_CDF_disc(nmbScen, values, static_cast<const MarginParam_CDF_disc&>(param),
                                 maxError, equiProb);
    case 'b':
    case 'B':
      return new Margin_CDF_beta(nmbScen, values, static_cast<const MarginParam_CDF_beta&>(param),
                                 maxError, equiProb);
    default:
      return nullptr;
  }
}
