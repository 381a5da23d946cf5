#include "ui/kit/Form.h"

#include "ui/kit/Application.h"

namespace kit {

void TForm::AfterConstruction() {
    Application().Guard([this] { Loaded(); });
    Application().Guard([this] { DoCreate(); });
}

} // namespace kit
