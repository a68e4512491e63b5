#pragma once

// Typed access to the fields of a sensor_msgs/msg/PointCloud2 and a helper to
// lay out its fields and size, with the shapes of ROS 2's
// sensor_msgs/point_cloud2_iterator.hpp.
//
//   sensor_msgs::PointCloud2Modifier modifier(cloud);
//   modifier.setPointCloud2FieldsByString(1, "xyz");
//   modifier.resize(n);
//   sensor_msgs::PointCloud2Iterator<float> x(cloud, "x"), y(cloud, "y"), z(cloud, "z");
//   for (; x != x.end(); ++x, ++y, ++z) { *x = ...; }

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <sensor_msgs/msg/point_cloud2.hpp>
#include <sensor_msgs/msg/point_field.hpp>

namespace sensor_msgs
{
namespace impl
{
inline int sizeOfPointField(int datatype)
{
  switch (datatype) {
    case msg::PointField::INT8:
    case msg::PointField::UINT8:
      return 1;
    case msg::PointField::INT16:
    case msg::PointField::UINT16:
      return 2;
    case msg::PointField::INT32:
    case msg::PointField::UINT32:
    case msg::PointField::FLOAT32:
      return 4;
    case msg::PointField::FLOAT64:
      return 8;
    default:
      throw std::runtime_error("PointField of unknown type " + std::to_string(datatype));
  }
}

/// Appends a field at `offset`; returns the offset after it.
inline int addPointField(
  msg::PointCloud2 & cloud, const std::string & name, int count, int datatype, int offset)
{
  msg::PointField field;
  field.name = name;
  field.count = static_cast<std::uint32_t>(count);
  field.datatype = static_cast<std::uint8_t>(datatype);
  field.offset = static_cast<std::uint32_t>(offset);
  cloud.fields.push_back(field);
  return offset + count * sizeOfPointField(datatype);
}
}  // namespace impl

class PointCloud2Modifier
{
public:
  explicit PointCloud2Modifier(msg::PointCloud2 & cloud_msg) : cloud_msg_(cloud_msg) {}

  std::size_t size() const
  {
    return cloud_msg_.point_step == 0 ? 0 : cloud_msg_.data.size() / cloud_msg_.point_step;
  }

  void reserve(std::size_t size) {cloud_msg_.data.reserve(size * cloud_msg_.point_step);}

  /// An unorganised cloud (height 1) of `size` points.
  void resize(std::size_t size)
  {
    cloud_msg_.data.resize(size * cloud_msg_.point_step);
    cloud_msg_.height = 1;
    cloud_msg_.width = static_cast<std::uint32_t>(size);
    cloud_msg_.row_step = cloud_msg_.width * cloud_msg_.point_step;
  }

  void clear()
  {
    cloud_msg_.data.clear();
    cloud_msg_.height = 1;
    cloud_msg_.width = 0;
    cloud_msg_.row_step = 0;
  }

  /// n_fields triples (const char* name, int count, int datatype).
  void setPointCloud2Fields(int n_fields, ...)
  {
    cloud_msg_.fields.clear();
    cloud_msg_.fields.reserve(static_cast<std::size_t>(n_fields));
    va_list vl;
    va_start(vl, n_fields);
    int offset = 0;
    for (int i = 0; i < n_fields; ++i) {
      const std::string name(va_arg(vl, char *));
      const int count = va_arg(vl, int);
      const int datatype = va_arg(vl, int);
      offset = impl::addPointField(cloud_msg_, name, count, datatype, offset);
    }
    va_end(vl);
    cloud_msg_.point_step = static_cast<std::uint32_t>(offset);
    cloud_msg_.row_step = cloud_msg_.width * cloud_msg_.point_step;
    cloud_msg_.data.resize(static_cast<std::size_t>(cloud_msg_.height) * cloud_msg_.row_step);
  }

  /// n_fields names out of "xyz" and "rgb"/"rgba" (padded as ROS lays them out).
  void setPointCloud2FieldsByString(int n_fields, ...)
  {
    cloud_msg_.fields.clear();
    cloud_msg_.fields.reserve(static_cast<std::size_t>(n_fields));
    va_list vl;
    va_start(vl, n_fields);
    int offset = 0;
    for (int i = 0; i < n_fields; ++i) {
      const std::string name(va_arg(vl, char *));
      if (name == "xyz") {
        offset = impl::addPointField(cloud_msg_, "x", 1, msg::PointField::FLOAT32, offset);
        offset = impl::addPointField(cloud_msg_, "y", 1, msg::PointField::FLOAT32, offset);
        offset = impl::addPointField(cloud_msg_, "z", 1, msg::PointField::FLOAT32, offset);
        offset += impl::sizeOfPointField(msg::PointField::FLOAT32);
      } else if (name == "rgb" || name == "rgba") {
        offset = impl::addPointField(cloud_msg_, name, 1, msg::PointField::FLOAT32, offset);
        offset += 3 * impl::sizeOfPointField(msg::PointField::FLOAT32);
      } else {
        va_end(vl);
        throw std::runtime_error("Field " + name + " does not exist");
      }
    }
    va_end(vl);
    cloud_msg_.point_step = static_cast<std::uint32_t>(offset);
    cloud_msg_.row_step = cloud_msg_.width * cloud_msg_.point_step;
    cloud_msg_.data.resize(static_cast<std::size_t>(cloud_msg_.height) * cloud_msg_.row_step);
  }

protected:
  msg::PointCloud2 & cloud_msg_;
};

namespace impl
{
/// Shared body of the mutable and const iterators.
template<typename T, typename TT, typename U, typename C, template<typename> class V>
class PointCloud2IteratorBase
{
public:
  PointCloud2IteratorBase() : data_char_(nullptr), data_(nullptr), data_end_(nullptr) {}

  PointCloud2IteratorBase(C & cloud_msg, const std::string & field_name)
  {
    const int offset = set_field(cloud_msg, field_name);
    data_char_ = reinterpret_cast<U *>(cloud_msg.data.data()) + offset;
    data_ = reinterpret_cast<TT *>(data_char_);
    data_end_ = reinterpret_cast<TT *>(
      reinterpret_cast<U *>(cloud_msg.data.data()) + cloud_msg.data.size() + offset);
  }

  V<T> & operator=(const V<T> & iter)
  {
    if (this != &iter) {
      point_step_ = iter.point_step_;
      data_char_ = iter.data_char_;
      data_ = iter.data_;
      data_end_ = iter.data_end_;
      is_bigendian_ = iter.is_bigendian_;
    }
    return *static_cast<V<T> *>(this);
  }

  TT & operator[](std::size_t i) const {return *(data_ + i);}
  TT & operator*() const {return *data_;}

  V<T> & operator++()
  {
    data_char_ += point_step_;
    data_ = reinterpret_cast<TT *>(data_char_);
    return *static_cast<V<T> *>(this);
  }

  V<T> operator+(int i)
  {
    V<T> res = *static_cast<V<T> *>(this);
    res.data_char_ += i * point_step_;
    res.data_ = reinterpret_cast<TT *>(res.data_char_);
    return res;
  }

  V<T> & operator+=(int i)
  {
    data_char_ += i * point_step_;
    data_ = reinterpret_cast<TT *>(data_char_);
    return *static_cast<V<T> *>(this);
  }

  bool operator!=(const V<T> & iter) const {return iter.data_ != data_;}

  V<T> end() const
  {
    V<T> res = *static_cast<const V<T> *>(this);
    res.data_ = data_end_;
    return res;
  }

private:
  int set_field(const msg::PointCloud2 & cloud_msg, const std::string & field_name)
  {
    is_bigendian_ = cloud_msg.is_bigendian;
    point_step_ = static_cast<int>(cloud_msg.point_step);
    auto field_iter = cloud_msg.fields.begin();
    const auto field_end = cloud_msg.fields.end();
    while ((field_iter != field_end) && (field_iter->name != field_name)) {
      ++field_iter;
    }
    if (field_iter == field_end) {
      // "r", "g", "b" and "a" live inside a packed "rgb"/"rgba" field.
      if (field_name == "r" || field_name == "g" || field_name == "b" || field_name == "a") {
        field_iter = cloud_msg.fields.begin();
        while ((field_iter != field_end) && (field_iter->name != "rgb") && (field_iter->name != "rgba")) {
          ++field_iter;
        }
        if (field_iter == field_end) {
          throw std::runtime_error("Field " + field_name + " does not exist");
        }
        if (field_name == "r") {
          return is_bigendian_ ? static_cast<int>(field_iter->offset) + 1 : static_cast<int>(field_iter->offset) + 2;
        }
        if (field_name == "g") {
          return is_bigendian_ ? static_cast<int>(field_iter->offset) + 2 : static_cast<int>(field_iter->offset) + 1;
        }
        if (field_name == "b") {
          return is_bigendian_ ? static_cast<int>(field_iter->offset) + 3 : static_cast<int>(field_iter->offset);
        }
        return is_bigendian_ ? static_cast<int>(field_iter->offset) : static_cast<int>(field_iter->offset) + 3;
      }
      throw std::runtime_error("Field " + field_name + " does not exist");
    }
    return static_cast<int>(field_iter->offset);
  }

protected:
  int point_step_{0};
  U * data_char_;
  TT * data_;
  TT * data_end_;
  bool is_bigendian_{false};
};
}  // namespace impl

template<typename T>
class PointCloud2Iterator
  : public impl::PointCloud2IteratorBase<T, T, unsigned char, msg::PointCloud2, PointCloud2Iterator>
{
public:
  PointCloud2Iterator(msg::PointCloud2 & cloud_msg, const std::string & field_name)
  : impl::PointCloud2IteratorBase<T, T, unsigned char, msg::PointCloud2, sensor_msgs::PointCloud2Iterator>(
      cloud_msg, field_name) {}
};

template<typename T>
class PointCloud2ConstIterator
  : public impl::PointCloud2IteratorBase<
    T, const T, const unsigned char, const msg::PointCloud2, PointCloud2ConstIterator>
{
public:
  PointCloud2ConstIterator(const msg::PointCloud2 & cloud_msg, const std::string & field_name)
  : impl::PointCloud2IteratorBase<
      T, const T, const unsigned char, const msg::PointCloud2, sensor_msgs::PointCloud2ConstIterator>(
      cloud_msg, field_name) {}
};
}  // namespace sensor_msgs
