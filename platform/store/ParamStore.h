// The parameter store: per network, the model and how to feed it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct NetworkParam {
    uint64_t id = 0;          // NetworkId
    std::string name;         // network name (as in the enum type "NETWORK")
    std::string modelFile;    // model path, relative to the configuration root
    std::string inputFormat;  // "NV12"
    int inputHeight = 0;      // input size the network is fed with
    int inputWidth = 0;
    std::string colorOrder;     // "RGB" or "BGR": channel order of the tensor
    float mean[3] = {0, 0, 0};  // tensor = (pixel - mean) * scale
    float scale[3] = {1, 1, 1};
    std::string inputBlob;                    // model input name
    std::map<uint64_t, std::string> outputs;  // output ResourceId -> model output name
};

class ParamStore {
  public:
    std::map<uint64_t, NetworkParam> networks;
    // The entry of network `id`; fatal naming the id when absent.
    const NetworkParam& network(uint64_t id) const;
};

// Parses a parameter store text (`source` names it in messages). `strict`:
// a malformed text or entry ends the process; otherwise it is logged at ERROR
// and skipped. `checkEnumNames`: each entry's name must be the name that the
// enum type "NETWORK" gives its id (needs the enum store).
std::shared_ptr<ParamStore> parse_ParamStore(const std::string& text, const std::string& source,
                                             bool strict, bool checkEnumNames);

// Loads the store from `file` on the first call (deciphered when `encrypt`);
// later calls return it and ignore their arguments. `strict` true: a
// malformed file or entry ends the process naming the file.
std::shared_ptr<ParamStore> singleton_ParamStore(const std::string& file = "", bool encrypt = false,
                                                 int secret_id = 0, bool strict = true);
