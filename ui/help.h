#pragma once

#include "ui/kit/Form.h"

// Placeholder until the help window lands.
class TfmHelp : public kit::TForm {
    Q_OBJECT
public:
    explicit TfmHelp(QWidget* parent = nullptr) : kit::TForm(parent) {}
    void ShowModal() {}
};

extern TfmHelp* fmHelp;
