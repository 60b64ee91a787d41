// Networks: their blob details and the loaded models that run them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ResourceBase.h"

using BlobInfoList = std::vector<TALVO_MODEL_BLOB_INFO_S>;

// One loaded network. forward() is thread-safe.
class NetworkWrapperBase {
  public:
    virtual ~NetworkWrapperBase() = default;
    const std::string& name() const { return _name; }
    // {input blob descriptions, output blob descriptions}.
    virtual const std::pair<BlobInfoList, BlobInfoList>& blobInfos() const = 0;
    // One forward pass: reads the input image resource(s) of `inputs` (NV12)
    // and fills the ResourceTensor outputs of `outputs` that the network's
    // output table names. Returns false when a needed resource is missing.
    virtual bool forward(const ResourceMap& inputs, const ResourceMap& outputs) = 0;

  protected:
    std::string _name;
};

class NetworkStore {
  public:
    // The network of `id`; fatal naming the id when the store has none.
    std::shared_ptr<NetworkWrapperBase> fetch(uint64_t id) const;
    std::vector<std::pair<uint64_t, std::shared_ptr<NetworkWrapperBase>>> networks;
};

// Loads every network of the parameter store on the first call.
std::shared_ptr<NetworkStore> singleton_NetworkStore();

class NetworkDetail {
  public:
    // Descriptor of resource `resId` of network `networkName`: resource 1 is
    // the input blob (NHWC shape 1 x H x W x 3, format NV12). Fatal when absent.
    std::shared_ptr<TALVO_MODEL_BLOB_INFO_S> blob_get(uint64_t resId, bool flag,
                                                      const std::string& networkName) const;
    struct Entry {
        std::string network;
        uint64_t resId;
        std::shared_ptr<TALVO_MODEL_BLOB_INFO_S> info;
    };
    std::vector<Entry> entries;
};

// Collects the blob details of every network (reads the models' input and
// output shapes) on the first call.
std::shared_ptr<NetworkDetail> singleton_NetworkDetail();

// {input ResourceId set, output ResourceId set} of network `id`.
std::pair<uint64_t, uint64_t> query_NetworkResourceUnionNetworkForward(uint64_t id);

// Makes resource sets for one network.
class FrameResourceStore {
  public:
    explicit FrameResourceStore(uint64_t networkId) : _networkId(networkId) {}
    // A new set holding every id of `set`: id 1 an NV12 ResourceImage of the
    // network input size in contiguous memory, the others ResourceTensors of
    // the output shapes. Each call gives the caller its own set.
    std::shared_ptr<ResourceMap> produceResources(uint64_t set, int reserved0, int reserved1);
    uint64_t networkId() const { return _networkId; }

  private:
    uint64_t _networkId;
};

// The frame resource store of network `id` (one per id, made on first use).
std::shared_ptr<FrameResourceStore> get_FrameResourceStore(uint64_t id, bool create);

// The entries of `map` whose ids are in `set`.
ResourceMap pick(const ResourceMap& map, uint64_t set);
