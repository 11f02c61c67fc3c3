#include "core/orbresources.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    OrbResources::init();
    return app.exec();
}
