#include <string>
#include <vector>

#include "main/quodex_app.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return quodex::app::Run(args);
}
