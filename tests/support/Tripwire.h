#pragma once
// A listener nobody must reach, on 127.0.0.1 and on ::1 at one port: a connection attempt leaves
// a pending connection behind, whether or not anyone accepts it.
namespace testing_support {

class Tripwire {
 public:
  Tripwire();
  ~Tripwire();
  Tripwire(const Tripwire&) = delete;
  Tripwire& operator=(const Tripwire&) = delete;
  int Port() const { return port_; }
  bool Touched() const;

 private:
  int Listen(int family, int port);

  int v4_ = -1;
  int v6_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
