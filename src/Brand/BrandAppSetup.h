#pragma once

// The brand data as the application set-up of modes Softphone and Bridge reads it. This module
// registers CreateAppBrand with TamselAppSetup::SetBrandFactory during static initialisation, so a
// program that links it (whole) has the factory in place before its set-up runs.

#include <memory>
#include <string>

#include "TamselAppSetup/AppSetup.h"

namespace Brand
{
    // Loads the brand file at path (Brand::BrandConfig); throws what BrandConfig throws.
    std::unique_ptr<TamselAppSetup::IAppBrand> CreateAppBrand(const std::wstring& path);
}  // namespace Brand
