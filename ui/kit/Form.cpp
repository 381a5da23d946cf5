/*
 * Guards loading and creation separately, so DoCreate() runs even after Loaded() throws.
 */
#include "Form.h"

#include "Application.h"

namespace kit {

void TForm::AfterConstruction() {
    Application().Guard([this] { Loaded(); });
    Application().Guard([this] { DoCreate(); });
}

} // namespace kit
